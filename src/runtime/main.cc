// Entry point; the modes arrive with the detector.
int main() { return 2; }
