#pragma once

#include <cstdint>

#if defined(__SSE__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 1)
    #include <xmmintrin.h>
    #define CVL_FLUSH_DENORMALS_SSE 1
#endif

namespace cvl::dsp
{

/** Sets flush-to-zero and denormals-are-zero for its lifetime and restores the previous mode.

    Recirculating filters decay into subnormal numbers, which are slow on most processors and
    inaudible, so the stages that feed back flush them while they process. On processors
    without such a mode this does nothing.
*/
class ScopedFlushDenormals
{
public:
    ScopedFlushDenormals() noexcept
    {
#if defined(CVL_FLUSH_DENORMALS_SSE)
        const unsigned int csr = _mm_getcsr();
        previous = csr;
        _mm_setcsr(csr | 0x8040u); // FTZ (bit 15) and DAZ (bit 6)
#elif defined(__aarch64__)
        std::uint64_t fpcr = 0;
        __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
        previous = fpcr;
        __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr | (std::uint64_t { 1 } << 24))); // FZ
#endif
    }

    ~ScopedFlushDenormals()
    {
#if defined(CVL_FLUSH_DENORMALS_SSE)
        _mm_setcsr(static_cast<unsigned int>(previous));
#elif defined(__aarch64__)
        __asm__ __volatile__("msr fpcr, %0" : : "r"(previous));
#endif
    }

    ScopedFlushDenormals(const ScopedFlushDenormals&) = delete;
    ScopedFlushDenormals& operator=(const ScopedFlushDenormals&) = delete;

private:
    std::uint64_t previous = 0;
};

} // namespace cvl::dsp
