// SPDX-License-Identifier: MIT
// Floating point: Newton's method, Simpson's rule over libm functions, an LU decomposition,
// a discrete Fourier transform, statistics of a pseudo-random sample, and a Mandelbrot set
// drawn in characters.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

// Runs a fixed series of double-precision computations and prints their results. The routines are
// independent of each other and called in turn by run; only statistics draws random numbers. Their
// state, seed, must not become zero, because the shifts and xors would then yield zero for good,
// and run restores it at the end so that another call draws the same sample.
static unsigned long long seed = 88172645463325252ull;
static double table[64];

// An xorshift step. Dropping 11 bits leaves 53, which a double holds exactly, and dividing by 2^53
// gives a value from 0 up to but not including 1.
static double nextRandom(void) {
  seed ^= seed << 13;
  seed ^= seed >> 7;
  seed ^= seed << 17;
  return (double)(seed >> 11) / 9007199254740992.0;
}

// Solves x^degree = value; power serves both the function and its derivative. For 1234.5 and
// degree 2, x goes from 617.25 to 309.625 in the first step. The loop limit ends the search if
// rounding keeps the step above the relative tolerance.
static double newtonRoot(double value, int degree) {
  double x = value > 1 ? value / degree : 1;
  for (int i = 0; i < 60; ++i) {
    double power = pow(x, degree - 1);
    double next = x - (power * x - value) / (degree * power);
    if (fabs(next - x) < 1e-15 * x)
      return next;
    x = next;
  }
  return x;
}

typedef double (*Function)(double);

static double gaussian(double x) {
  return exp(-x * x / 2) / sqrt(2 * M_PI);
}

// Odd inner points weigh 4, even ones 2 and the two ends 1, so steps must be even.
static double simpson(Function f, double from, double to, int steps) {
  double h = (to - from) / steps;
  double sum = f(from) + f(to);
  for (int i = 1; i < steps; ++i)
    sum += f(from + i * h) * (i % 2 ? 4 : 2);
  return sum * h / 3;
}

enum { N = 6 };

// Gaussian elimination that overwrites the caller's matrix. The determinant is the product of the
// pivots, negated for each row swap.
static double determinant(double m[N][N]) {
  double det = 1;
  for (int col = 0; col < N; ++col) {
    int pivot = col;
    for (int row = col + 1; row < N; ++row) {
      if (fabs(m[row][col]) > fabs(m[pivot][col]))
        pivot = row;
    }
    // The pivot is the largest entry left in its column, so zero here means the matrix is
    // singular.
    if (m[pivot][col] == 0)
      return 0;
    if (pivot != col) {
      for (int k = 0; k < N; ++k) {
        double t = m[col][k];
        m[col][k] = m[pivot][k];
        m[pivot][k] = t;
      }
      det = -det;
    }
    det *= m[col][col];
    for (int row = col + 1; row < N; ++row) {
      double factor = m[row][col] / m[col][col];
      for (int k = col; k < N; ++k)
        m[row][k] -= factor * m[col][k];
    }
  }
  return det;
}

static void fourier(FILE* out) {
  enum { Samples = 32 };
  double signal[Samples];
  for (int i = 0; i < Samples; ++i)
    signal[i] = sin(2 * M_PI * 3 * i / Samples) + 0.5 * cos(2 * M_PI * 5 * i / Samples);
  // The signal is real, so the upper half would mirror these bins. A wave of amplitude a gives a *
  // 32 / 2: 16 at frequency 3 and 8 at frequency 5. The threshold below hides rounding residue in
  // the others.
  for (int k = 0; k < Samples / 2; ++k) {
    double re = 0, im = 0;
    for (int i = 0; i < Samples; ++i) {
      re += signal[i] * cos(2 * M_PI * k * i / Samples);
      im -= signal[i] * sin(2 * M_PI * k * i / Samples);
    }
    double magnitude = sqrt(re * re + im * im);
    if (magnitude > 1e-9)
      fprintf(out, "frequency %2d: magnitude %.6f phase %+.4f\n", k, magnitude, atan2(im, re));
  }
}

static int compareDoubles(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  // Comparing avoids converting a difference to int, which would turn 0.5 into 0, a false tie.
  return (x > y) - (x < y);
}

static void statistics(FILE* out) {
  enum { Count = 1000 };
  double* sample = malloc(Count * sizeof *sample);
  double sum = 0;
  for (int i = 0; i < Count; ++i) {
    // Box-Muller: normally distributed around 10 with spread 2.
    double u = nextRandom(), v = nextRandom();
    // The tiny addend keeps the logarithm finite when u is 0.
    sample[i] = 10 + 2 * sqrt(-2 * log(u + 1e-300)) * cos(2 * M_PI * v);
    sum += sample[i];
  }
  double mean = sum / Count, squares = 0;
  for (int i = 0; i < Count; ++i)
    squares += (sample[i] - mean) * (sample[i] - mean);
  // The median, minimum and maximum below are read by position and need sorted data.
  qsort(sample, Count, sizeof *sample, compareDoubles);
  fprintf(out, "mean %.6f deviation %.6f median %.6f min %.6f max %.6f\n", mean,
          sqrt(squares / (Count - 1)), (sample[Count / 2 - 1] + sample[Count / 2]) / 2, sample[0],
          sample[Count - 1]);
  free(sample);
}

static void mandelbrot(FILE* out) {
  static const char shades[] = " .:-=+*#%@";
  for (int row = 0; row < 20; ++row) {
    char line[61];
    for (int col = 0; col < 60; ++col) {
      double cr = -2.2 + col * 3.0 / 60, ci = -1.2 + row * 2.4 / 20;
      double zr = 0, zi = 0;
      int n = 0;
      while (n < 90 && zr * zr + zi * zi < 4) {
        // Held in t because the next line still needs the old zr.
        double t = zr * zr - zi * zi + cr;
        zi = 2 * zr * zi + ci;
        zr = t;
        ++n;
      }
      // n runs from 0 to 90, so the index stays within 0 to 9; points that never escape get the
      // last shade.
      line[col] = shades[n * 9 / 90];
    }
    line[60] = '\0';
    fprintf(out, "|%s|\n", line);
  }
}

// Adds on the way back from 0, so the largest terms are summed first; n must not be negative.
static double harmonic(int n) {
  return n == 0 ? 0 : 1.0 / n + harmonic(n - 1);
}

int run(FILE* out) {
  for (int degree = 2; degree <= 5; ++degree)
    fprintf(out, "root %d of 1234.5 = %.12f\n", degree, newtonRoot(1234.5, degree));
  fprintf(out, "integral of the normal density over [-1, 1] = %.10f\n",
          simpson(gaussian, -1, 1, 200));
  fprintf(out, "integral of sin over [0, pi] = %.10f\n", simpson(sin, 0, M_PI, 100));
  fprintf(out, "integral of exp over [0, 1] = %.10f (e - 1 = %.10f)\n", simpson(exp, 0, 1, 50),
          exp(1) - 1);

  double m[N][N];
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < N; ++j)
      m[i][j] = 1.0 / (i + j + 1) + (i == j ? 0.5 : 0);
  }
  fprintf(out, "determinant %.9e\n", determinant(m));

  for (int i = 0; i < 64; ++i)
    table[i] = tan(i / 64.0) * cosh(i / 128.0);
  double sum = 0;
  for (int i = 63; i >= 0; --i)
    sum += table[i];
  // The value labelled first is table[1], as table[0] is tan(0) = 0.
  fprintf(out, "table sum %.9f, last %g, first %g\n", sum, table[63], table[1]);
  fprintf(out, "harmonic(200) = %.12f, float %.6f\n", harmonic(200), (float)harmonic(50));
  fprintf(out, "%.3e %.3e %g %g\n", ldexp(1.5, 70), frexp(1000.0, &(int){0}), floor(-2.5),
          round(2.5));

  fourier(out);
  statistics(out);
  mandelbrot(out);
  seed = 88172645463325252ull;
  return 0;
}

int main(void) {
  return run(stdout);
}
