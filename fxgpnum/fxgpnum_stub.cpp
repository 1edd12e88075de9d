// Keeps the library non-empty while the subsystem is being built.
int kbn_fxgpnum_placeholder = 0;
