#pragma once

#include <cstring>

/** Four doubles operated on lane by lane, for loops that run several independent channels (or
    several samples of one channel) side by side. Every operator rounds each lane exactly as the
    scalar operation would, so code written with lanes gives the bits of the scalar loop it
    replaces. GCC and Clang map the type onto vector registers (two SSE2 registers, or one AVX
    register in a function compiled for AVX2); other compilers get a plain array. */

#if defined(__GNUC__)
// The helpers pass lane vectors by value only between always-inlined functions, so the calling
// convention that differs between SSE2 and AVX builds never applies.
#pragma GCC diagnostic ignored "-Wpsabi"
#define CVL_LANES_INLINE inline __attribute__((always_inline))
#else
#define CVL_LANES_INLINE inline
#endif

namespace cvl::dsp::lanes
{

#if defined(__GNUC__)
typedef double Double4 __attribute__((vector_size(32)));
#else
struct Double4
{
    double v[4];
    double& operator[](int i) noexcept { return v[i]; }
    double operator[](int i) const noexcept { return v[i]; }
};
inline Double4 operator+(Double4 a, Double4 b) noexcept { return { { a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3] } }; }
inline Double4 operator-(Double4 a, Double4 b) noexcept { return { { a.v[0] - b.v[0], a.v[1] - b.v[1], a.v[2] - b.v[2], a.v[3] - b.v[3] } }; }
inline Double4 operator*(Double4 a, Double4 b) noexcept { return { { a.v[0] * b.v[0], a.v[1] * b.v[1], a.v[2] * b.v[2], a.v[3] * b.v[3] } }; }
inline Double4 operator/(Double4 a, Double4 b) noexcept { return { { a.v[0] / b.v[0], a.v[1] / b.v[1], a.v[2] / b.v[2], a.v[3] / b.v[3] } }; }
#endif

/** Four consecutive doubles from any address. */
CVL_LANES_INLINE Double4 load(const double* p) noexcept
{
    Double4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

/** Stores four consecutive doubles at any address. */
CVL_LANES_INLINE void store(double* p, Double4 v) noexcept
{
    std::memcpy(p, &v, sizeof v);
}

/** The same value in every lane. */
CVL_LANES_INLINE Double4 broadcast(double x) noexcept
{
    return Double4 { x, x, x, x };
}

/** Lanes picked from the concatenation of x (indices 0 to 3) and y (4 to 7). */
template <int I0, int I1, int I2, int I3>
CVL_LANES_INLINE Double4 shuffle(Double4 x, Double4 y) noexcept
{
#if defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 12)
    return __builtin_shufflevector(x, y, I0, I1, I2, I3);
#elif defined(__GNUC__)
    typedef long long Index4 __attribute__((vector_size(32)));
    return __builtin_shuffle(x, y, Index4 { I0, I1, I2, I3 });
#else
    const double both[8] = { x[0], x[1], x[2], x[3], y[0], y[1], y[2], y[3] };
    return Double4 { both[I0], both[I1], both[I2], both[I3] };
#endif
}

/** Transposes the 4 x 4 block whose rows are a, b, c, d. */
CVL_LANES_INLINE void transpose(Double4& a, Double4& b, Double4& c, Double4& d) noexcept
{
    const Double4 t0 = shuffle<0, 4, 2, 6>(a, b);
    const Double4 t1 = shuffle<1, 5, 3, 7>(a, b);
    const Double4 t2 = shuffle<0, 4, 2, 6>(c, d);
    const Double4 t3 = shuffle<1, 5, 3, 7>(c, d);
    a = shuffle<0, 1, 4, 5>(t0, t2);
    b = shuffle<0, 1, 4, 5>(t1, t3);
    c = shuffle<2, 3, 6, 7>(t0, t2);
    d = shuffle<2, 3, 6, 7>(t1, t3);
}

} // namespace cvl::dsp::lanes
