#pragma once

// Symbols of the shared core library are exported with default visibility so that
// every extension module (built with hidden visibility) links against one copy.
#define TAVRIN_API __attribute__((visibility("default")))
