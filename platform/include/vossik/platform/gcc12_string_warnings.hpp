// Included, after its other includes, by a source whose Release build meets
// GCC 12's false warnings on std::string's inlined copies. At -O2 and above
// its object-size checks follow paths that the string's own length checks
// rule out, and report a memcpy past a 32-byte string object or of more than
// PTRDIFF_MAX bytes (`"--flag" + name`, `push_back("--flag")`). They are
// GCC's -Wstringop-overflow and -Warray-bounds false positives (its meta-bugs
// 88443 and 56456); later GCC releases fixed the std::string cases. Silencing
// one of the three lets another report the same copy, so all three go, and
// only for GCC 12: every other compiler still reports them.
//
// GCC honours the pragmas for a warning located in the library when any
// function it was inlined into is defined after them. No include guard: each
// source of a unity batch includes it again, and the batch ends each source's
// pragmas with it (cmake/VossikComponent.cmake).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
