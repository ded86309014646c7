// Fuzzes the SIDF analyser (see analyser_fuzz.h for the input layout and the
// checks).
#include "analyser_fuzz.h"
#include "analysers/sidf.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    analyser_fuzz::logging_off("fuzz_sidf");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return analyser_fuzz::test_one_input<SidfAnalyser, SIDF_OUT_SLACK, SIDF_CARRY_SIZE>(
        data, size, [](SidfAnalyser& a, uint8_t cfg) { a.set_restore(analyser_fuzz::restore_mode(cfg)); });
}
