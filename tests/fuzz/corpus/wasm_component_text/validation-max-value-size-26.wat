(component (type (list u8 268435456)))
