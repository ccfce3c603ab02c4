#pragma once

// Marks the few functions that libbrx.so exports; everything else is built
// with hidden visibility.
#if defined(__GNUC__)
#define BRX_API __attribute__((visibility("default")))
#else
#define BRX_API
#endif
