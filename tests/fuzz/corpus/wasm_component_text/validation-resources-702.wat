(component (type $R (resource (rep i32)))
    (type $F (func (result (borrow $R)))))
