// Keeps the library non-empty while the subsystem is being built.
int kbn_gpu_placeholder = 0;
