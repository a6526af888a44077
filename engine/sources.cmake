# The engine's sources, named once for its native build (engine/) and the
# web module's (web/): the kernels each processor family runs apart.
set(ONDEL_ENGINE_SOURCES state.cpp step.cpp step_portable.cpp stepper.cpp drops.cpp random.cpp)
set(ONDEL_ENGINE_X86_SOURCES step_sse2.cpp step_avx2.cpp step_avx512.cpp)
set(ONDEL_ENGINE_WASM_SOURCES step_wasm_simd128.cpp)
