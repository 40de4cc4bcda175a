#pragma once

/* CVL_VECTORISED_WIDE adds an AVX-512 variant (eight doubles per instruction) for loops bound by
   arithmetic rather than memory, where it measurably pays; the lanes round exactly as before. */

/** Marks a hot loop function to be compiled twice, for AVX2 and for baseline x86-64, with
    the variant chosen once at load time. AVX2 brings 4-wide doubles; without FMA (and with
    multiply-adds never contracted in this library) both variants round every operation
    identically, so the choice of variant never changes a sample. Sanitizer builds keep the
    baseline only: the variant is chosen by an ifunc resolver that runs before the sanitizer
    runtime is set up. */
#if defined(__x86_64__) && defined(__GNUC__) && ! defined(__clang__) && ! defined(__SANITIZE_ADDRESS__) \
    && ! defined(__SANITIZE_THREAD__)
#define CVL_VECTORISED __attribute__((target_clones("avx2", "default")))
#define CVL_VECTORISED_WIDE __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define CVL_VECTORISED
#define CVL_VECTORISED_WIDE
#endif
