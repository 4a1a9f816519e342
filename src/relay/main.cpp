// Placeholder entry; the relay server lands with its own work.
int main() { return 0; }
