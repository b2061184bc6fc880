// Pieces shared between the host's own files.
#pragma once
#include <ostri/types.h>

#include <cstddef>

// Error numbers the loader reports besides those of ostri/types.h.
#define ENOENT_ 2
#define ENOEXEC_ 8
#define ENOMEM_ 12
#define EEXIST_ 17
#define EBADMSG_ 74
#define ENOKEY_ 126
#define EKEYREJECTED_ 129
#define ENFILE_NETDEV 23

void modhost_set_trusted_cert(const char *path);
// Host-side messages go to the same log as the modules' prints.
void modhost_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void modhost_log_append(const char *text);
int modhost_call_module_init(int (*init)(void));
// Unregisters every device of a link kind (the caller holds the locks).
void modhost_unregister_kind_devices(const void *ops);
void modhost_might_sleep(const char *who);
void modhost_install_traps();
