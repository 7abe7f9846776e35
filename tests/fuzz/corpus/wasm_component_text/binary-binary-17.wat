(component binary "asm\00" "\0d\00\01\00")
