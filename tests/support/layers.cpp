// The program that links one layer whole with only the layers below it (tests/CMakeLists.txt):
// it runs nothing, its link is the check.
int main()
{
    return 0;
}
