// A shared library with one exported function, loaded by the tests through the library hooks.

extern "C" __attribute__((visibility("default"))) int VardenoTestAnswer(int value)
{
    return 2 * value + 1;
}
