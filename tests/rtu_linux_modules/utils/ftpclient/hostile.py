"""A misbehaving FTP server on one connection at a time.

usage: hostile.py FD MODE  (FD: a listening socket inherited from the test)
Writes "ready" to standard error once it serves, and "accepted" for every connection.
  silent   accepts and never greets
  overlong greets with an endless line
  garbage  greets with text that is no reply
  nodata   like pasv, but its PASV reply names a port nobody listens on
  pasv     a normal server for one RETR of /f ("hello"), refusing EPSV and naming 10.255.255.1
           in its PASV reply while listening on loopback
"""
import socket
import sys
import threading


def serve_pasv(conn, port_open):
    data = socket.socket()
    data.bind(("127.0.0.1", 0))
    data.listen(1)
    port = data.getsockname()[1]
    if not port_open:
        data.close()
    f = conn.makefile("rb")
    conn.sendall(b"220 hi\r\n")
    while True:
        line = f.readline().decode().strip()
        if not line:
            return
        verb = line.split(" ")[0].upper()
        if verb == "USER":
            conn.sendall(b"331 pass\r\n")
        elif verb == "PASS":
            conn.sendall(b"230-welcome\r\n more text\r\n230 ok\r\n")
        elif verb == "TYPE":
            conn.sendall(b"200 ok\r\n")
        elif verb == "SIZE":
            conn.sendall(b"213 5\r\n")
        elif verb == "EPSV":
            conn.sendall(b"500 no\r\n")
        elif verb == "PASV":
            conn.sendall(("227 (10,255,255,1,%d,%d)\r\n" % (port >> 8, port & 255)).encode())
        elif verb == "RETR":
            dc, _ = data.accept()
            conn.sendall(b"150 go\r\n")
            dc.sendall(b"hello")
            dc.close()
            conn.sendall(b"226 done\r\n")
        elif verb == "QUIT":
            conn.sendall(b"221 bye\r\n")
            return
        else:
            conn.sendall(b"502 no\r\n")


def handle(conn, mode):
    try:
        if mode == "silent":
            conn.recv(1)
        elif mode == "overlong":
            conn.sendall(b"220 " + b"x" * 100000)
            conn.recv(1)
        elif mode == "garbage":
            conn.sendall(b"hello there\r\n")
            conn.recv(1)
        elif mode in ("pasv", "nodata"):
            serve_pasv(conn, mode == "pasv")
    except OSError:
        pass
    finally:
        conn.close()


def main():
    srv, mode = socket.socket(fileno=int(sys.argv[1])), sys.argv[2]
    print("ready", file=sys.stderr, flush=True)  # tests whose deadline is short wait for it
    while True:
        conn, _ = srv.accept()
        print("accepted", file=sys.stderr, flush=True)  # tests wait for it
        threading.Thread(target=handle, args=(conn, mode), daemon=True).start()


main()
