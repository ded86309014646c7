int vuza_main(int argc, char** argv);
int main(int argc, char** argv) { return vuza_main(argc, argv); }
