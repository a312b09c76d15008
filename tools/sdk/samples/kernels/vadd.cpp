// Sample tile kernel for the stand-in SDK: adds two vectors in tile memory.
int lhs[64];
int rhs[64];
int out[64];

extern void host_signal(int code);

void add_slice(int first, int count) {
  for (int i = first; i < first + count; ++i) out[i] = lhs[i] + rhs[i];
}

void main() {
  add_slice(0, 32);
  add_slice(32, 32);
  host_signal(0);
}
