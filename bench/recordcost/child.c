// Exits with status 0 straight away: no C library, no dynamic loader, so that executing it costs
// little beside the exec itself.
void _start(void) {
  __asm__ volatile("mov $60, %eax\n\txor %edi, %edi\n\tsyscall");
  __builtin_unreachable();
}
