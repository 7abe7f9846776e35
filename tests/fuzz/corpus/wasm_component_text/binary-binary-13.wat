(component binary "\00asm")
