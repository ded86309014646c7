// kl_vuza: the worker process of the STP Service.
int main() { return 0; }
