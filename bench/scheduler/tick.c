/* The scheduler benchmark's cron command: starts, does nothing, exits 0. */
int main(void) { return 0; }
