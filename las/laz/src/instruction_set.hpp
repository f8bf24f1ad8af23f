// The instruction sets the codec's hot loops are compiled for. Builds target baseline x86-64;
// a loop compiled a second time for a wider set (BMI2's flag-free shifts, LZCNT, AVX2) is chosen
// at run time on processors that have it.
#pragma once

#include <cstdint>

#if defined(__x86_64__) && defined(__GNUC__)
#define LAZ_HAVE_X86_64_V3 1
// Functions compiled for x86-64-v3's integer and vector instructions.
#define LAZ_TARGET_X86_64_V3 gnu::target("avx2,bmi,bmi2,lzcnt,popcnt")
#else
#define LAZ_HAVE_X86_64_V3 0
#endif

namespace laz::detail {

enum class InstructionSet : uint8_t {
  kBaseline,  // what the build targets
  kX86_64_V3,
};

inline constexpr InstructionSet kInstructionSets[] = {InstructionSet::kBaseline,
                                                      InstructionSet::kX86_64_V3};

const char* instruction_set_name(InstructionSet set);
// Whether this processor runs code compiled for `set`.
bool can_run(InstructionSet set);
// The widest set this processor runs (checked once).
InstructionSet best_instruction_set();

}  // namespace laz::detail
