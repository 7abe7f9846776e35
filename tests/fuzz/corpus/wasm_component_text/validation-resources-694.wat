(component (type $t u8)
    (type $x (borrow $t)))
