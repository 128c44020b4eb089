/* A program whose library is not there when it runs: the loader refuses to start it. */
int zelvo_gone(void);

int main(void) { return zelvo_gone(); }
