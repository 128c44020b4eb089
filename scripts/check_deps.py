#!/usr/bin/python3
"""check_deps.py [--packages FILE] BUILD_DIR...: every file a build read from the system comes
from a package the set-up installs.

For each build directory (native or armhf), the files it read from outside the source and build
trees are the headers in the compiler's dependency records (`ninja -t deps`) and the libraries
its link commands name (paths, and `-l` names as the compiler finds them). Each file's package
(`dpkg -S`) must be in scripts/setup.sh's list for that build (`--list`, with `--armhf` for a
cross build) or among what that list pulls in (`apt-cache depends --recurse`, installed state).
A machine that once had a package installed for another reason hides its absence from the list;
this check does not. Exits 1 naming each file, its package and the build, 2 on a usage error.
--packages FILE takes the list from FILE (one name a line) instead of the set-up, for both builds.
"""
import argparse
import glob
import os
import re
import shlex
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NATIVE = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                        check=True).stdout.strip()
LIB_SUFFIX = re.compile(r"\.(a|so)(\.[0-9.]+)?$")


def run(args, cwd=None):
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True, check=True).stdout


def compiler_of(build):
    """The C++ compiler CMake found or the toolchain file named, as CMake recorded it."""
    for found in glob.glob(os.path.join(build, "CMakeFiles", "*", "CMakeCXXCompiler.cmake")):
        with open(found, encoding="utf-8") as f:
            m = re.search(r'^set\(CMAKE_CXX_COMPILER "([^"]+)"\)', f.read(), re.M)
            if m:
                return m.group(1)
    raise SystemExit(f"check_deps: no compiler recorded in {build}")


def outside(path, build):
    return not (path.startswith(ROOT + "/") or path.startswith(build + "/"))


def headers(build):
    found = set()
    for line in run(["ninja", "-C", build, "-t", "deps"]).splitlines():
        if line.startswith("    "):
            path = os.path.normpath(line.strip())
            if path.startswith("/") and outside(path, build):
                found.add(path)
    return found


def libraries(build, compiler):
    found, names = set(), set()
    for command in run(["ninja", "-C", build, "-t", "commands"]).splitlines():
        if " -o " not in command or " -c " in command:
            continue
        for token in shlex.split(command.replace("&&", " ")):
            if token.startswith("-l") and len(token) > 2:
                names.add(token[2:])
            elif token.startswith("/") and LIB_SUFFIX.search(token) and outside(token, build):
                found.add(os.path.normpath(token))
    for name in names:
        for lib in (f"lib{name}.so", f"lib{name}.a"):
            path = run([compiler, f"-print-file-name={lib}"]).strip()
            if path != lib:
                found.add(os.path.normpath(path))
                break
        else:
            found.add(f"-l{name} (not found by {compiler})")
    return found


def qualified(name):
    name = name.strip()
    for arch in (NATIVE, "all"):
        if name.endswith(":" + arch):
            return name[: -len(arch) - 1]
    return name


def owners(paths):
    """path -> set of packages; a path no package owns maps to an empty set."""
    result = {p: set() for p in paths}
    pending = {}
    for p in paths:
        if not p.startswith("/"):
            continue
        # Merged /usr: dpkg may know a file by its other name, or by where a link leads.
        for alt in (p, os.path.realpath(p), re.sub(r"^/usr/lib/", "/lib/", p)):
            pending.setdefault(alt, set()).add(p)
    out = subprocess.run(["dpkg", "-S", *sorted(pending)], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("diversion ") or ": " not in line:
            continue
        pkgs, path = line.split(": ", 1)
        for original in pending.get(path, ()):
            result[original].update(qualified(p) for p in pkgs.split(", "))
    return result


def closure(packages):
    out = run(["apt-cache", "depends", "--recurse", "--installed", "--no-recommends",
               "--no-suggests", "--no-conflicts", "--no-breaks", "--no-replaces",
               "--no-enhances", *packages])
    reached = {qualified(line) for line in out.splitlines() if line and not line[0].isspace()}
    return reached | {qualified(p) for p in packages}


def listed(armhf, packages_file):
    if packages_file:
        with open(packages_file, encoding="utf-8") as f:
            return [line.strip() for line in f if line.strip()]
    args = [os.path.join(ROOT, "scripts/setup.sh"), "--list"] + (["--armhf"] if armhf else [])
    return run(args).split()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--packages")
    ap.add_argument("builds", nargs="+")
    opts = ap.parse_args()
    failures = 0
    for build in opts.builds:
        build = os.path.abspath(build)
        if not os.path.exists(os.path.join(build, "build.ninja")):
            print(f"check_deps: {build} is not a configured build", file=sys.stderr)
            sys.exit(2)
        compiler = compiler_of(build)
        armhf = "arm" in os.path.basename(compiler)
        allowed = closure(listed(armhf, opts.packages))
        files = headers(build) | libraries(build, compiler)
        bad = []
        for path, pkgs in sorted(owners(files).items()):
            if not pkgs:
                bad.append(f"{path}: no package owns it")
            elif not pkgs & allowed:
                bad.append(f"{path}: from {', '.join(sorted(pkgs))}, which the set-up does not install")
        kind = "armhf" if armhf else "native"
        for line in bad:
            print(f"check_deps: {kind} build {build}: {line}", file=sys.stderr)
        print(f"check_deps: {kind} build: {len(files)} system files, {len(bad)} not from the set-up's packages")
        failures += len(bad)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
