/* Size of the workspace the extractor gives zstd for its static context. */
#pragma once
#define BOOT_ZSTD_WORKSPACE_SIZE 0x176c8
