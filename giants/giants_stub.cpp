// Keeps the library non-empty while the subsystem is being built.
int kbn_giants_placeholder = 0;
