// Embedding a file of the build in the library's read-only data with the assembler's .incbin.
#pragma once

// `path` (a string literal) embedded between hidden global symbols `symbol`_begin and
// `symbol`_end, 16-byte aligned so that readers may load words. The symbols are hidden so the
// extension module exports nothing.
#define OSSEL_EMBED_FILE(symbol, path)                                          \
  asm(".pushsection .rodata.ossel_embedded,\"a\",@progbits\n"                   \
      ".balign 16\n"                                                            \
      ".globl " #symbol                                                         \
      "_begin\n"                                                                \
      ".hidden " #symbol "_begin\n" #symbol                                     \
      "_begin:\n"                                                               \
      ".incbin \"" path                                                         \
      "\"\n"                                                                    \
      ".globl " #symbol                                                         \
      "_end\n"                                                                  \
      ".hidden " #symbol "_end\n" #symbol                                       \
      "_end:\n"                                                                 \
      ".popsection\n");                                                         \
  extern "C" __attribute__((visibility("hidden"))) const char symbol##_begin[]; \
  extern "C" __attribute__((visibility("hidden"))) const char symbol##_end[];
