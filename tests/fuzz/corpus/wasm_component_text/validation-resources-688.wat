(component (type $t u8)
    (type $x (own $t)))
