// Keeps the library non-empty while the subsystem is being built.
int kbn_frame_placeholder = 0;
