// Shared state of the host back-end's units.
#pragma once

// The sticky error (0 when none).
int gpu_host_sticky_error(void);
// Records err as the calling thread's last error and returns it.
int gpu_host_fail(int err);
