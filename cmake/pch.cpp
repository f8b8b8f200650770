// The unit that carries a precompiled header the libraries or the test executables reuse
// (kavet_library and kavet_test in kavet.cmake); it has no code of its own.
