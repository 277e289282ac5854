// memcpy, memmove and memset for the freestanding image.
//
// The compiler may emit calls to these for structure copies and
// initialisations even though the code never names them, and there is no C
// library in the image. String instructions keep them small and stop the
// optimiser from turning a byte loop back into a call to itself.
#include "Uefi/UefiBaseType.h"

extern "C" {

void *memcpy(void *Destination, const void *Source, size_t Length) {
  void *Result = Destination;
  __asm__ __volatile__("rep movsb" : "+D"(Destination), "+S"(Source), "+c"(Length) : : "memory");
  return Result;
}

void *memmove(void *Destination, const void *Source, size_t Length) {
  UINT8 *Dst = (UINT8 *)Destination;
  const UINT8 *Src = (const UINT8 *)Source;
  if (Dst <= Src || Dst >= Src + Length) {
    return memcpy(Destination, Source, Length);
  }
  // Overlap with the destination above the source: copy backwards.
  void *Last = Dst + Length - 1;
  const void *SrcLast = Src + Length - 1;
  __asm__ __volatile__("std\n\trep movsb\n\tcld" : "+D"(Last), "+S"(SrcLast), "+c"(Length) : : "memory");
  return Destination;
}

void *memset(void *Buffer, int Value, size_t Length) {
  void *Result = Buffer;
  __asm__ __volatile__("rep stosb" : "+D"(Buffer), "+c"(Length) : "a"(Value) : "memory");
  return Result;
}

}  // extern "C"
