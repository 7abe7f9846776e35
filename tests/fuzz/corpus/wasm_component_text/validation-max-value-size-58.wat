(component (type (list (list u8 268435455) 2)))
