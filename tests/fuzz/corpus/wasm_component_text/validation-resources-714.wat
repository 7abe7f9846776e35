(component (type $R (resource (rep i32)))
    (type $F (func (result (option (borrow $R))))))
