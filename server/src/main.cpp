// Entry point of both executables, pellucor-server and pellucor-ostrabine.
int main() { return 0; }
