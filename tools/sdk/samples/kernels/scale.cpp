// Sample tile kernel for the stand-in SDK: scales a vector in place.
int values[128];

void main() {
  for (int i = 0; i < 128; ++i) values[i] = values[i] * 3;
}
