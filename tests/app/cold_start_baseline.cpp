// The cold start's baseline: a program that ends in main, linked with the libraries the application
// names (tests/app/link_like.cmake), so a start pays their loading, relocation and static set-up.
int main() { return 0; }
