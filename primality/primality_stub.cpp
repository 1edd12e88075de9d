// Keeps the library non-empty while the subsystem is being built.
int kbn_primality_placeholder = 0;
