(component binary
    "\00asm" "\0d\00\01\00"                   ;; preamble
    "\0a\07"                                  ;; import section (7 bytes)
    "\01"                                     ;; 1 import
    "\00\01t"                                 ;; plain externname "t"
    "\03\02\02"                               ;; 0x02 is not an opt?
  )
