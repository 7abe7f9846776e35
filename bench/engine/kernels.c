/* Benchmark kernels, compiled twice: natively (gcc -O2, linked into the bench program) and to
   wasm32 by clang (no libc; exported functions without arguments so that wasm-interp can run
   them with --run-all-exports). Each returns a checksum so that nothing is optimised away. */
#include <stdint.h>

/* Exports are chosen at link time (-Wl,--export=<name>), one kernel per wasm file. */
#define EXPORT(name)

#if defined(__wasm__)
/* No libc in the wasm build: the compiler may still turn copy loops into memcpy/memset calls. */
void* memcpy(void* d, const void* s, unsigned long n) {
  unsigned char* dp = d;
  const unsigned char* sp = s;
  while (n--) *dp++ = *sp++;
  return d;
}
void* memset(void* d, int c, unsigned long n) {
  unsigned char* dp = d;
  while (n--) *dp++ = (unsigned char)c;
  return d;
}
#endif

static int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

EXPORT("bench_fib") int bench_fib(void) { return fib(32); }

#define MEM_WORDS (1u << 18) /* 1 MiB of 32-bit words */
static uint32_t mem_buf[MEM_WORDS];

EXPORT("bench_mem") int bench_mem(void) {
  uint32_t acc = 1;
  for (int round = 0; round < 40; ++round) {
    for (uint32_t i = 0; i < MEM_WORDS; ++i) mem_buf[i] = mem_buf[i] * 31u + i + acc;
    for (uint32_t i = 0; i < MEM_WORDS; i += 7) acc ^= mem_buf[(i * 2654435761u) & (MEM_WORDS - 1)];
  }
  return (int)acc;
}

#define SORT_N 200000u
static uint32_t sort_buf[SORT_N];
static uint32_t sort_tmp[SORT_N];

static void merge_sort(uint32_t* a, uint32_t* t, uint32_t n) {
  for (uint32_t width = 1; width < n; width *= 2) {
    for (uint32_t lo = 0; lo < n; lo += 2 * width) {
      uint32_t mid = lo + width < n ? lo + width : n;
      uint32_t hi = lo + 2 * width < n ? lo + 2 * width : n;
      uint32_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) t[k++] = a[i] <= a[j] ? a[i++] : a[j++];
      while (i < mid) t[k++] = a[i++];
      while (j < hi) t[k++] = a[j++];
    }
    for (uint32_t k = 0; k < n; ++k) a[k] = t[k];
  }
}

static uint64_t fnv(const uint32_t* a, uint32_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t v = a[i];
    for (int b = 0; b < 4; ++b) {
      h ^= (v >> (8 * b)) & 0xff;
      h *= 0x100000001b3ull;
    }
  }
  return h;
}

EXPORT("bench_sort") int bench_sort(void) {
  uint64_t h = 0;
  for (int round = 0; round < 4; ++round) {
    uint32_t x = 12345u + (uint32_t)round;
    for (uint32_t i = 0; i < SORT_N; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      sort_buf[i] = x;
    }
    merge_sort(sort_buf, sort_tmp, SORT_N);
    h ^= fnv(sort_buf, SORT_N);
  }
  return (int)(h ^ (h >> 32));
}
