// A library loaded by the dynamic library tests from the test program's folder.
extern "C" int test_plugin_answer(void) { return 42; }
