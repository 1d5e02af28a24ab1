// olmex: the desktop application's entry. The embedded pages are the only difference between the
// application and its test build, which link different asset tables.

int olmex_main(int argc, char** argv);

int main(int argc, char** argv) { return olmex_main(argc, argv); }
