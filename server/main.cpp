// Placeholder entry until the server's start sequence is wired up.
int main() { return 0; }
