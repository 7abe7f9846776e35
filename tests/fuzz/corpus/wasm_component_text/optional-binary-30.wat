(component binary
    "\00asm" "\0d\00\01\00"                   ;; preamble
    "\07\06"                                  ;; type section (6 bytes)
    "\01"                                     ;; 1 type
    "\44\04\00\01\00"                         ;; 0x04 is not a funcimms
  )
