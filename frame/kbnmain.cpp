// Process entry. Until the program frame is built this only knows -v.
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] == '-' && (argv[i][1] == 'v' || argv[i][1] == 'V')) {
            printf("Primality Testing of k*b^n+/-1 Program - GPU Version 4.0.0 ; linked with CUDA Version 12.0.0\n");
            return 0;
        }
    }
    printf("Usage: kbnCUDA [-aN] [-bdhmoqv] [-wDIR] [input file name]\n");
    return 1;
}
