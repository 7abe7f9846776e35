(component (type $R (resource (rep i32)))
    (type $Rec (record (field "f" (borrow $R))))
    (type $F (func (result (option (list $Rec))))))
