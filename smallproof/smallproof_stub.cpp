// Keeps the library non-empty while the subsystem is being built.
int kbn_smallproof_placeholder = 0;
