#pragma once

// Marks what libtrellum exports. Everything else in the library is built with
// hidden visibility, and the linker version script keeps only namespace apps.
#define TRELLUM_EXPORT __attribute__((visibility("default")))
