(component (type (tuple (list u8 268435455) (list u8 1))))
