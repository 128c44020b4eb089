int zelvo_gone(void) { return 0; }
