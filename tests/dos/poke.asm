; POKE.COM: writes bytes into a file at an offset, as a board node changes a
; field of a record in place, for the emulator tests.
;   POKE mode file offset source ready
; Opens FILE with INT 21h AH=3Dh in open MODE (two hex digits, e.g. 02 for
; read/write in compatibility mode), moves to OFFSET (up to eight hex
; digits) from its start, writes the bytes of SOURCE there, closes FILE and
; creates READY holding "OK" (or "E" with the failing step and the DOS error
; code in hex). Every failure ends the program at once, with READY telling
; why.
        cpu     8086
        org     100h

start:  cld
        mov     si, 81h
        mov     bl, [80h]
        xor     bh, bh
        mov     byte [si+bx], 0         ; the tail's closing CR
        mov     di, args
        xor     cx, cx                  ; arguments found
.skip:  lodsb
        cmp     al, ' '
        je      .skip
        cmp     al, 9
        je      .skip
        or      al, al
        jz      .parsed
        dec     si
        mov     [di], si
        add     di, 2
        inc     cx
.word:  lodsb
        or      al, al
        jz      .parsed
        cmp     al, ' '
        je      .cut
        cmp     al, 9
        jne     .word
.cut:   mov     byte [si-1], 0
        cmp     cx, 5
        jb      .skip
.parsed:
        cmp     cx, 5
        jb      usage

        mov     si, [args]              ; the open mode
        call    hex
        mov     al, dl
        mov     ah, 3Dh
        mov     dx, [args+2]
        int     21h
        mov     byte [step], 'O'
        jc      fail
        mov     [held], ax

        mov     si, [args+4]            ; the offset, CX:DX
        call    hex
        mov     ax, 4200h
        mov     bx, [held]
        int     21h
        mov     byte [step], 'S'
        jc      fail

        mov     ax, 3D00h               ; the source, read only
        mov     dx, [args+6]
        int     21h
        mov     byte [step], 'A'
        jc      fail
        mov     [source], ax
        mov     ah, 3Fh
        mov     bx, [source]
        mov     cx, buffer_size
        mov     dx, buffer
        int     21h
        mov     byte [step], 'R'
        jc      fail
        mov     cx, ax
        mov     ax, 1Eh                 ; nothing to write: a write of 0 bytes would cut the file
        jcxz    fail
        mov     ah, 40h
        mov     bx, [held]
        mov     dx, buffer
        int     21h
        mov     byte [step], 'W'
        jc      fail
        cmp     ax, cx
        mov     ax, 27h                 ; a short write: the disk is full
        jne     fail
        mov     ah, 3Eh
        mov     bx, [source]
        int     21h
        mov     ah, 3Eh                 ; the close hands the write to the host
        mov     bx, [held]
        int     21h
        mov     byte [step], 'C'
        jc      fail

        mov     dx, ok
        mov     cx, ok_length
        call    tell
        mov     ax, 4C00h
        int     21h

; The hex digits at SI, up to the terminating 0, into CX:DX.
hex:    xor     cx, cx
        xor     dx, dx
.next:  lodsb
        or      al, al
        jz      .done
        sub     al, '0'
        cmp     al, 9
        jbe     .digit
        and     al, 0DFh                ; 'a'-'0' to 'A'-'0'
        sub     al, 'A' - '0' - 10
.digit: push    ax
        mov     ax, 4
.shift: shl     dx, 1
        rcl     cx, 1
        dec     ax
        jnz     .shift
        pop     ax
        and     al, 0Fh
        or      dl, al
        jmp     .next
.done:  ret

; AX: the DOS error code; [step]: the step that failed.
fail:   mov     di, error_code
        mov     cx, 4
.digit: push    cx
        mov     cl, 4
        rol     ax, cl
        pop     cx
        mov     bx, ax
        and     bl, 0Fh
        add     bl, '0'
        cmp     bl, '9'
        jbe     .put
        add     bl, 'A' - '9' - 1
.put:   mov     [di], bl
        inc     di
        loop    .digit
        mov     dx, error
        mov     cx, error_length
        call    tell
        mov     ax, 4C01h
        int     21h

usage:  mov     ah, 9
        mov     dx, usage_text
        int     21h
        mov     ax, 4C02h
        int     21h

; Creates READY with the CX bytes at DX; exits when it can't.
tell:   push    cx
        push    dx
        mov     ah, 3Ch
        xor     cx, cx
        mov     dx, [args+8]
        int     21h
        pop     dx
        pop     cx
        jc      .lost
        mov     bx, ax
        mov     ah, 40h
        int     21h
        mov     ah, 3Eh
        int     21h
        ret
.lost:  mov     ax, 4C03h
        int     21h

ok              db      'OK', 13, 10
ok_length       equ     $ - ok
error           db      'E'
step            db      '?', ' '
error_code      db      '0000', 13, 10
error_length    equ     $ - error
usage_text      db      'POKE mode file offset source ready', 13, 10, '$'

buffer_size     equ     512

        section .bss
held            resw    1
source          resw    1
args            resw    5
buffer          resb    buffer_size
