/*
 * Runs the rare side's fence through membarrier, or as an ordinary full fence where registration
 * fails.
 */
#include "runtime/AsymmetricFence.hpp"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

bool registerExpeditedMembarrier()
{
    const long commands = ::syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) {
        return false;
    }
    // The kernel refuses the expedited command to a process that has not registered first.
    return ::syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

} // namespace

namespace AsymmetricFence
{

bool lightIsFree()
{
    // Initialised once even under racing calls, so both sides act on one answer.
    static const bool registered = registerExpeditedMembarrier();
    return registered;
}

void heavy()
{
    if constexpr (kAsAtomics) {
        return;
    }
    if (lightIsFree()) {
        ::syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    } else {
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
}

} // namespace AsymmetricFence
