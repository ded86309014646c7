// Fuzzes the cpio analyser (see analyser_fuzz.h for the input layout and the
// checks); bit 3 of the settings byte asks for flat names, and rewriting
// closes the output with a trailer.
#include "analyser_fuzz.h"
#include "analysers/cpio.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    analyser_fuzz::logging_off("fuzz_cpio");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return analyser_fuzz::test_one_input<CpioAnalyser, CPIO_OUT_SLACK, CPIO_CARRY_SIZE>(
        data, size, [](CpioAnalyser& a, uint8_t cfg) {
            a.set_restore(analyser_fuzz::restore_mode(cfg), cfg & 8);
            if (cfg & 1) a.request_trailer();
        });
}
